# `cmake --install` writes the self-updater's marker under a prefix of the agent's own and not
# under a shared one. Installs into a DESTDIR below WORK_DIR (so nothing is registered with the
# desktop). Run with -DBINARY_DIR=<build folder> -DWORK_DIR=<scratch folder>.
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(case "opt/korvel-signing-agent;TRUE" "usr/local;FALSE")
  list(GET case 0 prefix)
  list(GET case 1 expected)
  set(dest "${WORK_DIR}/${expected}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${dest}"
            "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix "/${prefix}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix /${prefix} failed (${rc}):\n${out}")
  endif()
  foreach(program bin/korvel-signing-agent libexec/korvel-signing-agent-window)
    if(NOT EXISTS "${dest}/${prefix}/${program}")
      message(FATAL_ERROR "no ${program} under /${prefix}:\n${out}")
    endif()
  endforeach()
  set(marker "${dest}/${prefix}/.korvel-self-update")
  if(expected AND NOT EXISTS "${marker}")
    message(FATAL_ERROR "no marker under the dedicated prefix /${prefix}:\n${out}")
  elseif(NOT expected AND EXISTS "${marker}")
    message(FATAL_ERROR "a marker under the shared prefix /${prefix}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
