# The Debian package, made by CPack's DEB generator (scripts/package.sh): the version is this
# project's, the dependencies on shared libraries come from dpkg-shlibdeps, and the files are
# whatever the install rules put under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fbconncheck)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_CONTACT "fbconncheck developers <maintainers@users.noreply.c-seed-63011d8e.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check whether a Firebird database can be attached")
set(CPACK_PACKAGE_DESCRIPTION
    "fbconncheck is a small GTK desktop utility that checks whether the
Firebird database /home/vardek/progs/data/test.fdb can be attached from
this machine as user sysdba: first through a UIB-style layer over the
client's classic API and, only if that leaves it unconnected, through a
Zeos-style layer over the object-oriented API. Each outcome is reported
in a message box, and a successful connection stays open until the
window is closed.

No password is built in: it comes from ISC_PASSWORD or from a prompt.")

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Firebird client is loaded at run time, not linked, so dpkg-shlibdeps cannot see it. The
# first layer loads it by the name libfbclient.so, which Debian installs with firebird-dev; see
# docs/package.md for why one is a dependency and the other a recommendation.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libfbclient2)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS firebird-dev)

include(CPack)
