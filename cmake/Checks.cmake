# Sanitizer builds and the source checks (clang-tidy, clang-format).

option(ORVO_SANITIZE "Build with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer" OFF)
if(ORVO_SANITIZE)
  # Every finding ends the run with an error, so a test cannot pass over it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Helper programs of the tests and benchmarks that must run anywhere (inside
# a container, as an instant fake) are linked statically, which the
# sanitizers' runtime does not allow; they are not the product.
function(orvo_static_program target)
  target_compile_options(${target} PRIVATE -fno-sanitize=all)
  target_link_options(${target} PRIVATE -fno-sanitize=all -static)
endfunction()

file(GLOB_RECURSE ORVO_FORMATTED_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp
  ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
file(GLOB ORVO_TIDY_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
# Compiled on macOS only, or only Boost's own code.
list(FILTER ORVO_TIDY_SOURCES EXCLUDE REGEX "(_macos|boost_json_impl)\\.cpp$")

find_program(ORVO_CLANG_FORMAT NAMES clang-format clang-format-14)
find_program(ORVO_CLANG_TIDY NAMES clang-tidy clang-tidy-14)

if(ORVO_CLANG_FORMAT)
  add_custom_target(format-check
    COMMAND ${ORVO_CLANG_FORMAT} --dry-run --Werror ${ORVO_FORMATTED_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Checking the format of the sources")
  add_custom_target(format
    COMMAND ${ORVO_CLANG_FORMAT} -i ${ORVO_FORMATTED_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endif()
if(ORVO_CLANG_TIDY)
  # One check per file, so that a parallel build runs them side by side and
  # a file already checked, with its headers unchanged, is not checked again.
  set(ORVO_TIDY_STAMPS)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/tidy)
  foreach(source IN LISTS ORVO_TIDY_SOURCES)
    get_filename_component(name ${source} NAME)
    set(stamp ${PROJECT_BINARY_DIR}/tidy/${name}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${ORVO_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/.clang-tidy
      IMPLICIT_DEPENDS CXX ${source}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "clang-tidy ${name}"
      VERBATIM)
    list(APPEND ORVO_TIDY_STAMPS ${stamp})
  endforeach()
  add_custom_target(tidy DEPENDS ${ORVO_TIDY_STAMPS})
endif()
