# The bootstrap key's seed reaches the code through a header in the build tree that only its
# owner can read, never through a compiler definition: compile_commands.json and the log of a
# failed compile would show a definition. The value is written as escaped bytes, so that any
# text compiles and a malformed seed fails at run time with its own message.
set(VANTLE_BOOTSTRAP_SEED "" CACHE STRING "bootstrap key seed: 64 hexadecimal characters")
mark_as_advanced(VANTLE_BOOTSTRAP_SEED)

set(seed_dir ${PROJECT_BINARY_DIR}/private)
file(MAKE_DIRECTORY ${seed_dir}/vantle)
file(CHMOD ${seed_dir} ${seed_dir}/vantle DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
string(HEX "${VANTLE_BOOTSTRAP_SEED}" seed_hex)
string(REGEX REPLACE "(..)" "\\\\x\\1" VANTLE_BOOTSTRAP_SEED_ESCAPED "${seed_hex}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/bootstrap_seed.h.in ${seed_dir}/vantle/bootstrap_seed.h
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
file(CHMOD ${seed_dir}/vantle/bootstrap_seed.h FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
unset(seed_hex)
unset(VANTLE_BOOTSTRAP_SEED_ESCAPED)
target_include_directories(vantle_activation PRIVATE ${seed_dir})
