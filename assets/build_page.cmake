# Builds the page (ui/) with its own `npm run build`, for the embedded asset table.
#
# cmake -DUI_DIR=<ui folder> -DNPM=<npm command> -DLOCK=<lock file inside ui/node_modules>
#       -P build_page.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${UI_DIR}/node_modules")
    message(FATAL_ERROR "run scripts/setup first (ui/node_modules is missing)")
endif()
if(NOT NPM OR NOT EXISTS "${NPM}")
    message(FATAL_ERROR "npm is not installed: run scripts/setup first")
endif()

# scripts/setup brings a Node of the project's own into .tools/node when the machine's is too old
# for the page's tool chain; npm and the tools it runs find their Node on PATH.
get_filename_component(_project_node "${UI_DIR}/../.tools/node/bin" ABSOLUTE)
if(EXISTS "${_project_node}/node")
    set(ENV{PATH} "${_project_node}:$ENV{PATH}")
endif()

# Every build folder of the tree writes the same ui/dist: one page build or table generation at a
# time, or one would read the folder while another empties it.
file(LOCK "${LOCK}" GUARD PROCESS TIMEOUT 600)

execute_process(
    COMMAND "${NPM}" run build
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "The page build failed (`npm run build` in ${UI_DIR} exited with ${_result})")
endif()
