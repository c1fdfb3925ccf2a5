# Writes the zip fixtures into OUT afresh: made in a sibling folder, then moved into place.
file(REMOVE_RECURSE ${OUT}.tmp ${OUT})
file(MAKE_DIRECTORY ${OUT}.tmp)
execute_process(COMMAND python3 ${SCRIPT} ${OUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_fixtures.py failed: ${status}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
