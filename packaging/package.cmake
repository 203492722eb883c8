# Installation and the Debian package.
#
# `cmake --install` puts the server where a Linux server lives: the program in
# sbin/, the configuration in /etc/tarvex (the working directory the service
# runs in), the demo site and FTP tree in share/tarvex, the CGI programs in
# lib/tarvex/cgi-bin, the systemd unit, the logrotate snippet and the man
# page.  Logs go to /var/log/tarvex and temporary files to /var/lib/tarvex
# (packaging/defaults.cfg), created by the package's maintainer scripts.
# `tools/package` configures with the prefix /usr and builds the .deb.
include(GNUInstallDirs)

set(tarvex_workdir ${CMAKE_SOURCE_DIR}/workdir)
set(tarvex_etc ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tarvex)
set(tarvex_share ${CMAKE_INSTALL_FULL_DATADIR}/tarvex)
set(tarvex_lib ${CMAKE_INSTALL_PREFIX}/lib/tarvex)

if(TARGET tvpro)
  install(TARGETS tvpro RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# The configuration: every main, host and password file of the shipped
# working directory, with the package's own defaults.cfg in place of the
# demo's, and the error page pieces.
file(GLOB tarvex_config_files CONFIGURE_DEPENDS
  ${tarvex_workdir}/*.cfg ${tarvex_workdir}/*.aut ${tarvex_workdir}/*.cfs)
list(REMOVE_ITEM tarvex_config_files ${tarvex_workdir}/defaults.cfg)
file(GLOB tarvex_error_files CONFIGURE_DEPENDS ${tarvex_workdir}/errors/*)
install(FILES ${tarvex_config_files} ${CMAKE_SOURCE_DIR}/packaging/defaults.cfg
        DESTINATION ${tarvex_etc})
install(FILES ${tarvex_error_files} DESTINATION ${tarvex_etc}/errors)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME tvpro PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/logrotate
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d RENAME tvpro)

install(DIRECTORY ${tarvex_workdir}/webpages/ DESTINATION ${tarvex_share}/webpages)
install(DIRECTORY ${tarvex_workdir}/ftproot/ DESTINATION ${tarvex_share}/ftproot
        PATTERN ".keep" EXCLUDE)
install(DIRECTORY ${tarvex_workdir}/cgi-bin/ DESTINATION ${tarvex_lib}/cgi-bin
        USE_SOURCE_PERMISSIONS)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tvpro.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man page, compressed as Debian keeps them.
find_program(GZIP gzip)
if(GZIP)
  set(tarvex_man ${CMAKE_BINARY_DIR}/tvpro.8.gz)
  add_custom_command(OUTPUT ${tarvex_man}
    COMMAND ${GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/docs/tvpro.8 > ${tarvex_man}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/tvpro.8 VERBATIM)
  add_custom_target(tarvex_man ALL DEPENDS ${tarvex_man})
  install(FILES ${tarvex_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

# Every file installed below /etc is a configuration file: dpkg keeps the
# administrator's changes on upgrade and removes them only on purge.
set(tarvex_conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/tvpro\n"
                     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/tvpro\n"
                     "${tarvex_etc}/defaults.cfg\n")
foreach(file ${tarvex_config_files} ${tarvex_error_files})
  get_filename_component(name ${file} NAME)
  file(RELATIVE_PATH relative ${tarvex_workdir} ${file})
  list(APPEND tarvex_conffiles "${tarvex_etc}/${relative}\n")
endforeach()
string(REPLACE ";" "" tarvex_conffiles "${tarvex_conffiles}")
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${tarvex_conffiles}")
# configure_file makes each script a dependency of the configuration, so
# that an edited script reaches the next package.
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script} ${CMAKE_BINARY_DIR}/debian/${script}
                 COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvex/Pro developers <tarvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web, FTP and web-process gateway server in one process")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvex/Pro serves HTTP (static files, virtual hosts, CGI, publishing),\n FTP, HTTPS and a gateway for long-running web processes from one process\n on one thread, with a browser administration.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, php-cgi, python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/conffiles ${CMAKE_BINARY_DIR}/debian/postinst
    ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
