# The Debian package (`cpack -G DEB` in a build tree): the installed tree under /usr, its
# dependencies read from the libraries the executable links (dpkg-shlibdeps), and the tools a
# backup and video posters use recommended.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillvault)
set(CPACK_PACKAGE_VENDOR "The Quillvault developers")
set(CPACK_PACKAGE_CONTACT "${QV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local iOS message backup and archive")
set(CPACK_PACKAGE_DESCRIPTION
  "Quillvault backs up an iPhone or iPad to this computer and keeps dated
archives of the text messages and contacts in each backup. It reads and
searches conversations, exports them as PDF, CSV or text, makes verified
exports with a trusted time-stamp and gathers conversations into groups.
Backing up a device needs pymobiledevice3 (pipx install pymobiledevice3).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillvault.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, usbmuxd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
