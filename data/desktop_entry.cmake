# Installs the desktop entry QV_DESKTOP_IN into QV_APPLICATIONS with Exec naming
# CMAKE_INSTALL_PREFIX/QV_BINDIR/quillvault, quoted and escaped as the desktop entry
# specification asks when the path holds a reserved character. Written first under a name of
# its own in QV_SCRATCH and removed there, so that an install by another user (sudo) leaves
# nothing behind in the build tree.
set(exec "${CMAKE_INSTALL_PREFIX}/${QV_BINDIR}/quillvault")
if(exec MATCHES "[\n\r]")
  message(FATAL_ERROR "A desktop entry cannot name an executable whose path holds a line break: ${exec}")
endif()
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`%[]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  # The key's value is itself an escaped string: each backslash once more.
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
  string(REPLACE "%" "%%" exec "${exec}")
endif()
set(QV_DESKTOP_EXEC "${exec}")
string(RANDOM LENGTH 12 tag)
set(scratch "${QV_SCRATCH}/desktop-entry-${tag}.tmp")
configure_file("${QV_DESKTOP_IN}" "${scratch}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${QV_APPLICATIONS}" TYPE FILE
  RENAME com.quillvault.app.desktop FILES "${scratch}")
file(REMOVE "${scratch}")
