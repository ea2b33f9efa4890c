# Compiler warnings shared by every target of the project, through an
# INTERFACE target. ORVO_WARNINGS_AS_ERRORS turns them into errors (CI does).
option(ORVO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(orvo_warnings INTERFACE)
target_compile_options(orvo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wnull-dereference
  $<$<BOOL:${ORVO_WARNINGS_AS_ERRORS}>:-Werror>)
