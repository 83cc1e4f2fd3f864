# The embedded web interface. The web build (apps/desktop/web/build, made by `npm run build` when the app
# has a package.json) is turned into a brotli-compressed asset table by lorvek_asset_gen at build time.
# Without a web app the shell's own placeholder page is embedded.
pkg_check_modules(ASSET_GEN_DEPS REQUIRED IMPORTED_TARGET libbrotlienc libsodium)
add_executable(lorvek_asset_gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/asset_gen.cpp)
target_link_libraries(lorvek_asset_gen PRIVATE PkgConfig::ASSET_GEN_DEPS)

set(LORVEK_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(LORVEK_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/asset_table.cpp)
if(EXISTS ${LORVEK_WEB_DIR}/package.json)
  set(LORVEK_ASSET_INPUT ${LORVEK_WEB_DIR}/build)
  file(GLOB_RECURSE LORVEK_WEB_SOURCES CONFIGURE_DEPENDS
    ${LORVEK_WEB_DIR}/src/* ${LORVEK_WEB_DIR}/static/*)
  file(GLOB LORVEK_WEB_CONFIG CONFIGURE_DEPENDS
    ${LORVEK_WEB_DIR}/package.json ${LORVEK_WEB_DIR}/package-lock.json ${LORVEK_WEB_DIR}/*.config.*)
  set(LORVEK_WEB_STAMP ${CMAKE_BINARY_DIR}/generated/web-build.stamp)
  # The page itself is an output too, so a removed build folder is built again.
  add_custom_command(OUTPUT ${LORVEK_WEB_STAMP} ${LORVEK_WEB_DIR}/build/index.html
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/build_web.sh ${LORVEK_WEB_DIR} ${LORVEK_WEB_STAMP}
    DEPENDS ${LORVEK_WEB_SOURCES} ${LORVEK_WEB_CONFIG} ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/build_web.sh
    COMMENT "Building the web interface"
    USES_TERMINAL VERBATIM)
  set(LORVEK_ASSET_DEPENDS ${LORVEK_WEB_STAMP})
else()
  if(EXISTS ${LORVEK_WEB_DIR}/build/index.html)
    set(LORVEK_ASSET_INPUT ${LORVEK_WEB_DIR}/build)
  else()
    set(LORVEK_ASSET_INPUT ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/placeholder)
  endif()
  file(GLOB_RECURSE LORVEK_ASSET_DEPENDS CONFIGURE_DEPENDS ${LORVEK_ASSET_INPUT}/*)
endif()
add_custom_command(OUTPUT ${LORVEK_ASSET_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND lorvek_asset_gen ${LORVEK_ASSET_INPUT} ${LORVEK_ASSET_TABLE}
  DEPENDS lorvek_asset_gen ${LORVEK_ASSET_DEPENDS}
  COMMENT "Embedding the web interface"
  VERBATIM)
target_sources(lorvek_shell PRIVATE ${LORVEK_ASSET_TABLE})
# Developer tools of the web view only in debug builds.
target_compile_definitions(lorvek_shell PUBLIC $<$<CONFIG:Debug>:LORVEK_DEBUG_BUILD=1>)

# The release host's update manifest (https) and its minisign public key belong to whoever publishes
# releases; both are build settings carried by the application context.
set(LORVEK_UPDATE_ENDPOINT "" CACHE STRING "Update manifest address (https)")
set(LORVEK_UPDATE_PUBKEY "" CACHE STRING "minisign public key of release signatures (base64)")
set_property(SOURCE src/app/context.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  LORVEK_UPDATE_ENDPOINT="${LORVEK_UPDATE_ENDPOINT}" LORVEK_UPDATE_PUBKEY="${LORVEK_UPDATE_PUBKEY}")
