vantle_module(base DEPS OpenSSL::Crypto nlohmann_json::nlohmann_json EXPAT::EXPAT fmt::fmt Threads::Threads)
vantle_module(foundation DEPS vantle_base)
vantle_module(svn DEPS vantle_foundation)
vantle_module(nwc DEPS vantle_foundation vantle_svn)
vantle_module(cli DEPS vantle_foundation vantle_svn vantle_nwc)
target_compile_definitions(vantle_cli PRIVATE
  VANTLE_VERSION="${VANTLE_VERSION}" VANTLE_SOURCE_REVISION="${VANTLE_SOURCE_REVISION}")
target_link_libraries(vantle INTERFACE vantle_cli)
