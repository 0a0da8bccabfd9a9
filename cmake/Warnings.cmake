# Warnings and sanitizers as INTERFACE targets, linked to our own targets only.
add_library(zorvik_warnings INTERFACE)
if(MSVC)
  target_compile_options(zorvik_warnings INTERFACE /W4)
else()
  target_compile_options(zorvik_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wnull-dereference)
  # gcc only: a condition whose two sides are the same test, or cannot both
  # hold, joined by && or ||.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(zorvik_warnings INTERFACE -Wlogical-op)
  endif()
  if(ZORVIK_WERROR)
    target_compile_options(zorvik_warnings INTERFACE -Werror)
  endif()
endif()

# ZORVIK_SANITIZE: empty, "address,undefined" or "thread". Applied to every
# target of this project (set as directory-wide flags so that tests and the
# libraries agree on instrumentation).
set(ZORVIK_SANITIZE "" CACHE STRING "sanitizers to build with (address,undefined or thread)")
if(ZORVIK_SANITIZE)
  add_compile_options(-fsanitize=${ZORVIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZORVIK_SANITIZE})
endif()
