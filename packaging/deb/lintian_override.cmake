# Run by cpack on the files it staged (CPACK_PRE_BUILD_SCRIPTS): the lintian
# override is for the package alone, so `cmake --install` leaves it out.
# Not file(INSTALL), which would put it under DESTDIR, the staging folder's
# parent, a second time.
configure_file("${CPACK_TAVRINO_LINTIAN_OVERRIDE}"
               "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides/tavrino"
               COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
