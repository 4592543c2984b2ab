# The tool's "Error reading <path> (<number>)" lines in words, for
# treepack_add_image and its build-time step: the number is the system's
# error number (Linux), and where the walk gives it a meaning of its own,
# that meaning follows (doc/usage.md, "Unusual trees").

set(_treepack_errno_words
  "1|Operation not permitted|"
  "2|No such file or directory|a link whose target does not exist, or an entry gone while it was read"
  "4|Interrupted system call|"
  "5|Input/output error|the file ended early"
  "6|No such device or address|not a regular file: a FIFO, socket or device, never read"
  "9|Bad file descriptor|"
  "11|Resource temporarily unavailable|the file changed while it was read"
  "12|Cannot allocate memory|"
  "13|Permission denied|"
  "16|Device or resource busy|"
  "20|Not a directory|"
  "21|Is a directory|a linked directory, never walked into"
  "22|Invalid argument|"
  "23|Too many open files in system|"
  "24|Too many open files|"
  "26|Text file busy|"
  "27|File too large|2 GiB or more, which a record cannot hold"
  "28|No space left on device|"
  "30|Read-only file system|"
  "31|Too many links|"
  "36|File name too long|"
  "40|Too many levels of symbolic links|a link loop"
  "61|No data available|"
  "75|Value too large for defined data type|"
  "95|Operation not supported|"
  "116|Stale file handle|"
  "121|Remote I/O error|"
  "122|Disk quota exceeded|")

# Sets `out` to the line `line` with its error number said in words:
# "Error reading /srv/a (2)" gives "/srv/a: No such file or directory (a
# link whose target does not exist, ...)".  Other lines are kept as they are.
function(_treepack_error_in_words out line)
  if(NOT line MATCHES "^Error reading (.*) \\(([0-9]+)\\)$")
    set(${out} "${line}" PARENT_SCOPE)
    return()
  endif()
  set(path "${CMAKE_MATCH_1}")
  set(number "${CMAKE_MATCH_2}")
  set(words "system error ${number}")
  foreach(entry IN LISTS _treepack_errno_words)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 code)
    if(code EQUAL number)
      list(GET fields 1 words)
      list(LENGTH fields count)
      if(count GREATER 2)
        list(GET fields 2 meaning)
        if(meaning)
          string(APPEND words " (${meaning})")
        endif()
      endif()
      break()
    endif()
  endforeach()
  set(${out} "${path}: ${words}" PARENT_SCOPE)
endfunction()
