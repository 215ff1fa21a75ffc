# Read by cpack before it packs: refuses a package that would install elsewhere than Debian
# expects, carry the test hooks, or carry the development bootstrap seed.
if(NOT CPACK_VANTLE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "a package is made from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr"
    " (this one installs below ${CPACK_VANTLE_INSTALL_PREFIX})")
endif()
if(CPACK_VANTLE_TESTING)
  message(FATAL_ERROR "a package is made from a tree configured with -DBUILD_TESTING=OFF"
    " (this one carries the test hooks)")
endif()
if(CPACK_VANTLE_DEV_SEED)
  message(FATAL_ERROR "this tree carries the development bootstrap seed; give the realm's seed"
    " with -DVANTLE_BOOTSTRAP_SEED=..., none, or -DVANTLE_PACKAGE_DEV_SEED=ON to package it anyway")
endif()
