# Keeps the arrows between the library's rooms pointing down: the rooms below
# the core (the counted locks, the platform stand-ins, the virtual sensor, the
# BLE layer, the bridge library) neither include a core header nor link a
# core area, directly or through another library. The library's threads and
# the counted locks stand below all of them: they include and link no other room.
#
#   cmake -DSOURCE_DIR=<source tree> -DFACTS=<build>/tests/layers/layer_facts.cmake -P check_layers.cmake
#
# FACTS, written at configure time, names each library, its folders and what
# it links.
if(NOT IS_DIRECTORY "${SOURCE_DIR}/src" OR NOT EXISTS "${FACTS}")
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source tree> -DFACTS=<layer_facts.cmake> -P check_layers.cmake")
endif()
include("${FACTS}")

# room, the include paths its sources may not use, the folders of the
# libraries it may not link
set(rooms
  src/threads "(core|ble|platform|sim|bridge|locks)/" "^src/"
  src/locks "(core|ble|platform|sim|bridge|threads)/" "^src/"
  src/platform "core/" "^src/core/"
  src/sim "core/" "^src/core/"
  src/ble "core/" "^src/core/"
  src/bridge "core/" "^src/core/")

set(broken "")
while(rooms)
  list(POP_FRONT rooms room forbidden_include forbidden_link)

  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${room}/*.h" "${SOURCE_DIR}/${room}/*.hpp" "${SOURCE_DIR}/${room}/*.c"
    "${SOURCE_DIR}/${room}/*.cpp")
  # A renamed room would make the check pass on nothing.
  if(NOT sources)
    list(APPEND broken "${room}: no sources found (the check names its rooms by folder)")
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${forbidden_include}")
    foreach(line IN LISTS includes)
      string(STRIP "${line}" line)
      list(APPEND broken "${source} includes a room above its own: ${line}")
    endforeach()
  endforeach()

  foreach(target IN LISTS LAYER_TARGETS)
    set(in_room FALSE)
    foreach(dir IN LISTS LAYER_${target}_DIRS)
      if(dir MATCHES "^${room}(/|$)")
        set(in_room TRUE)
      endif()
    endforeach()
    if(NOT in_room)
      continue()
    endif()
    foreach(linked IN LISTS LAYER_${target}_LINKS)
      foreach(dir IN LISTS LAYER_${linked}_DIRS)
        if("${dir}/" MATCHES "${forbidden_link}" AND NOT dir MATCHES "^${room}(/|$)")
          list(APPEND broken "${target} (${room}) links ${linked} (${dir}), a room above its own")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endwhile()

# Every thread of the libraries is an OwnedThread (src/threads), which keeps
# the rule of process exit; none starts a thread of its own kind. Comments
# (a usage example) do not count.
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.c")
foreach(source IN LISTS sources)
  if(source MATCHES "^src/threads/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" starts REGEX "std::thread([^:]|$)|std::jthread|pthread_create|std::async")
  foreach(line IN LISTS starts)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^//")
      list(APPEND broken "${source} starts a thread that is no OwnedThread: ${line}")
    endif()
  endforeach()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "an arrow points up from a lower room:\n  ${text}")
endif()
message(STATUS "no lower room includes or links a room above it, and every thread is an OwnedThread")
