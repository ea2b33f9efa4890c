# Built-in settings of the program: compiled in, never read at run time.
# Each value is checked for its form when the project is configured, so a
# mistyped host or peer list fails the build instead of shipping.
#
# Also runs in script mode for the tests:
#   cmake -DORVO_PUBLIC_HOST=... -DORVO_SEED_PEERS=... \
#         -DORVO_DOCKER_DOWNLOAD_PAGE=... -P cmake/Settings.cmake

set(_orvo_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
set(_orvo_host_regex "^${_orvo_label}(\\.${_orvo_label})*$")

# A host name: labels of letters, digits and inner dashes joined by dots; no
# scheme, no port, no slash.
function(orvo_check_host value what)
  string(LENGTH "${value}" length)
  if(length EQUAL 0 OR length GREATER 253 OR NOT value MATCHES "${_orvo_host_regex}")
    message(FATAL_ERROR "${what} must be a bare host name (no scheme, port or slash), got '${value}'")
  endif()
endfunction()

# Two peers, each an IPv4 address, a colon and a port, joined by a comma.
function(orvo_check_peers value)
  set(octet "[0-9][0-9]?[0-9]?")
  set(peer "${octet}\\.${octet}\\.${octet}\\.${octet}:[0-9][0-9]?[0-9]?[0-9]?[0-9]?")
  if(NOT value MATCHES "^${peer},${peer}$")
    message(FATAL_ERROR "ORVO_SEED_PEERS must be two IPv4:port peers joined by a comma, got '${value}'")
  endif()
  string(REPLACE "," ";" peers "${value}")
  foreach(entry IN LISTS peers)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 address)
    list(GET parts 1 port)
    string(REPLACE "." ";" octets "${address}")
    foreach(number IN LISTS octets)
      if(number GREATER 255 OR (number MATCHES "^0."))
        message(FATAL_ERROR "ORVO_SEED_PEERS: '${address}' is not an IPv4 address")
      endif()
    endforeach()
    if(port LESS 1 OR port GREATER 65535 OR port MATCHES "^0")
      message(FATAL_ERROR "ORVO_SEED_PEERS: '${port}' is not a port number")
    endif()
  endforeach()
endfunction()

# https://<host>/products/docker-desktop/
function(orvo_check_download_page value)
  if(NOT value MATCHES "^https://([^/]*)/products/docker-desktop/$")
    message(FATAL_ERROR "ORVO_DOCKER_DOWNLOAD_PAGE must be https://<host>/products/docker-desktop/, got '${value}'")
  endif()
  orvo_check_host("${CMAKE_MATCH_1}" "The host of ORVO_DOCKER_DOWNLOAD_PAGE")
endfunction()

function(orvo_check_settings)
  orvo_check_host("${ORVO_PUBLIC_HOST}" "ORVO_PUBLIC_HOST")
  orvo_check_peers("${ORVO_SEED_PEERS}")
  orvo_check_download_page("${ORVO_DOCKER_DOWNLOAD_PAGE}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  orvo_check_settings()
endif()
