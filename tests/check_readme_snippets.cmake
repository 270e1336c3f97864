# Every C snippet of the README is taken from one of the examples, which
# the build compiles and the tests run, so that none of them can go stale.
# A snippet may be indented differently; otherwise its lines stand in an
# example as they are, one after another.
#   -DREADME=README.md "-DEXAMPLES=a.c;b.c"
file(READ ${README} readme)
# Placeholders keep CMake's list handling away from the code.
string(REPLACE ";" "<semicolon>" readme "${readme}")
string(REGEX MATCHALL "```c\n[^`]*```" snippets "${readme}")

# A text with the indentation of every line taken off, starting on a new line.
function(normalize text out)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REGEX REPLACE "\n[ \t]+" "\n" text "\n${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(sources)
foreach(example ${EXAMPLES})
  file(READ ${example} text)
  normalize("${text}" text)
  list(APPEND sources "${text}")
endforeach()

list(LENGTH snippets count)
if(count EQUAL 0)
  message(FATAL_ERROR "found no C snippet in ${README}: the pattern no longer matches")
endif()
foreach(snippet ${snippets})
  string(REGEX REPLACE "^```c\n" "" body "${snippet}")
  string(REGEX REPLACE "```$" "" body "${body}")
  string(REPLACE "<semicolon>" ";" body "${body}")
  normalize("${body}" body)
  set(found OFF)
  foreach(source ${sources})
    string(FIND "${source}" "${body}" at)
    if(NOT at EQUAL -1)
      set(found ON)
    endif()
  endforeach()
  if(NOT found)
    string(REPLACE "<semicolon>" ";" body "${body}")
    message(FATAL_ERROR "this C snippet of ${README} is in none of the examples:${body}")
  endif()
endforeach()
