# The chat page (web/): its npm packages installed by "npm ci" from
# web/package-lock.json into the build tree (each build its own
# node_modules, nothing written into the sources), bundled by build.mjs, and
# turned into C++ by embed.cmake. The page is part of the tavrin binary, so
# building tavrin needs Node.js and npm.
find_program(TAVRIN_NODE node)
find_program(TAVRIN_NPM npm)
if(NOT TAVRIN_NODE OR NOT TAVRIN_NPM)
  message(FATAL_ERROR "tavrin's chat page (web/) is built with Node.js and npm, and "
    "node or npm is not on PATH: run scripts/install-deps.sh (Debian packages nodejs and npm)")
endif()

# tavrin_chat_page(OUT_VAR): the rules that build and embed the page, made in
# the calling directory (whose target must list the output as a source);
# OUT_VAR names the generated .cpp, which defines ChatPageFiles()
# (gateway/chat_page_files.hpp).
function(tavrin_chat_page out_var)
  set(web ${CMAKE_SOURCE_DIR}/web)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/web)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/chat_page_files.cpp)
  file(MAKE_DIRECTORY ${work})
  # esbuild's binary comes in its platform package; its install script only
  # checks that package, so no script runs.
  add_custom_command(OUTPUT ${work}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E copy ${web}/package.json ${web}/package-lock.json ${work}
    COMMAND ${TAVRIN_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${work}
    DEPENDS ${web}/package.json ${web}/package-lock.json
    COMMENT "Installing the chat page's npm packages (web/package-lock.json)"
    VERBATIM)
  file(GLOB sources CONFIGURE_DEPENDS ${web}/src/*)
  add_custom_command(OUTPUT ${work}/dist/files.txt
    COMMAND ${TAVRIN_NODE} ${web}/build.mjs --out ${work}/dist --modules ${work}/node_modules
    DEPENDS ${web}/build.mjs ${sources} ${work}/node_modules/.package-lock.json
    COMMENT "Building the chat page (web/)"
    VERBATIM)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${work}/dist/files.txt -DOUT=${cpp} -P ${web}/embed.cmake
    DEPENDS ${work}/dist/files.txt ${web}/embed.cmake
    COMMENT "Embedding the chat page"
    VERBATIM)
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()
