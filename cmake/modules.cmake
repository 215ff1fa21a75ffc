include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)
vantle_module(base DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json EXPAT::EXPAT fmt::fmt Threads::Threads)
vantle_module(foundation DEPS vantle_base)
vantle_module(svn DEPS vantle_foundation)
vantle_module(ssh DEPS vantle_foundation PkgConfig::LIBSSH)
vantle_module(control DEPS vantle_foundation vantle_ssh)
# The image header reader is built from the header-only library (libstb-dev).
find_path(STB_INCLUDE_DIR stb/stb_image.h REQUIRED)
target_include_directories(vantle_control PRIVATE ${STB_INCLUDE_DIR})
vantle_embed(vantle_control ${PROJECT_SOURCE_DIR}/src/control/default_logo.png
  vantle::control::realmbranding defaultLogoPNG)
vantle_module(provisioning DEPS vantle_foundation vantle_svn vantle_control)
vantle_module(nwc DEPS vantle_foundation vantle_svn)
vantle_module(zarar DEPS vantle_foundation vantle_ssh)
vantle_module(activation DEPS vantle_foundation vantle_ssh)
vantle_module(sync DEPS vantle_foundation vantle_svn vantle_nwc)
vantle_module(cli DEPS vantle_foundation vantle_svn vantle_nwc vantle_sync vantle_provisioning
  vantle_activation vantle_zarar)
target_compile_definitions(vantle_cli PRIVATE
  VANTLE_VERSION="${VANTLE_VERSION}" VANTLE_SOURCE_REVISION="${VANTLE_SOURCE_REVISION}")
target_link_libraries(vantle INTERFACE vantle_cli)
