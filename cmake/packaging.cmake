# Installation and the Debian package (cpack -G DEB, or scripts/package).
#
# The program keeps its settings, map file and logs in its program folder (the folder of the
# executable as /proc/self/exe resolves it), so it is installed as one self-contained folder,
# /opt/quillon2/, with links in /usr/bin for the shell. A start through /usr/bin/quillon2
# resolves to /opt/quillon2/quillon2 and so uses /opt/quillon2/ as its program folder.
#
# Installing the package registers and starts nothing: `quillon2 /install` registers the
# service when the operator asks for it. The maintainer scripts (cmake/debian/) stop a
# registered service before its program is replaced or removed, unregister it on removal,
# and start it again after an upgrade.

set(Q2_PACKAGE_FOLDER "/opt/quillon2" CACHE STRING "Folder the package installs the program into")
# The Debian revision of this packaging of the program's version: 2.1.0.1-1.
set(Q2_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package")
set(Q2_PACKAGE_MAINTAINER "Quillon 2 maintainers <maintainers@quillon2.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# Inside the package everything but the links is relative to the program folder.
set(Q2_PACKAGE_PROGRAMS)
foreach(program quillon2 zoltsim vdumon)
  if(TARGET ${program})
    list(APPEND Q2_PACKAGE_PROGRAMS ${program})
  endif()
endforeach()
if(Q2_PACKAGE_PROGRAMS)
  install(TARGETS ${Q2_PACKAGE_PROGRAMS} RUNTIME DESTINATION .)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION docs)
endif()

# The links point at the absolute path in the program folder; they dangle in the build tree
# and are installed as links, not followed.
set(Q2_LINK_FOLDER ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${Q2_LINK_FOLDER})
foreach(program IN LISTS Q2_PACKAGE_PROGRAMS)
  file(CREATE_LINK ${Q2_PACKAGE_FOLDER}/${program} ${Q2_LINK_FOLDER}/${program} SYMBOLIC)
  install(FILES ${Q2_LINK_FOLDER}/${program} DESTINATION /usr/bin)
endforeach()

# /usr/share/doc/quillon2: the copyright and the Debian changelog (gzip -9n, no time stamp
# inside, so the same tree packs the same bytes).
set(Q2_DEBIAN_FOLDER ${CMAKE_SOURCE_DIR}/cmake/debian)
set(Q2_CHANGELOG_VERSION ${PROJECT_VERSION}-${Q2_PACKAGE_REVISION})
set(Q2_CHANGELOG_MAINTAINER ${Q2_PACKAGE_MAINTAINER})
string(TIMESTAMP Q2_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(Q2_PACKAGE_DOC ${CMAKE_BINARY_DIR}/package-doc)
configure_file(${Q2_DEBIAN_FOLDER}/changelog.in ${Q2_PACKAGE_DOC}/changelog.Debian @ONLY)
set(Q2_MAN_PAGES)
foreach(program IN LISTS Q2_PACKAGE_PROGRAMS)
  configure_file(${Q2_DEBIAN_FOLDER}/${program}.1 ${Q2_PACKAGE_DOC}/${program}.1 COPYONLY)
  list(APPEND Q2_MAN_PAGES ${Q2_PACKAGE_DOC}/${program}.1.gz)
endforeach()
foreach(file changelog.Debian ${Q2_PACKAGE_PROGRAMS})
  set(source ${Q2_PACKAGE_DOC}/${file})
  if(NOT file STREQUAL changelog.Debian)
    set(source ${Q2_PACKAGE_DOC}/${file}.1)
  endif()
  execute_process(COMMAND gzip -9nf ${source} RESULT_VARIABLE Q2_GZIP_RESULT)
  if(NOT Q2_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed")
  endif()
endforeach()
install(FILES ${Q2_DEBIAN_FOLDER}/copyright ${Q2_PACKAGE_DOC}/changelog.Debian.gz
        DESTINATION /usr/share/doc/quillon2)
install(FILES ${Q2_MAN_PAGES} DESTINATION /usr/share/man/man1)
install(FILES ${Q2_DEBIAN_FOLDER}/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME quillon2)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${Q2_PACKAGE_REVISION})
set(CPACK_PACKAGE_CONTACT ${Q2_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "order bridge between a take-away front end and a Zolt cash server")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Picks up order and command files dropped by an ordering front end, places\n"
    "the orders in a Zolt cash server, feeds the kitchen display and the queue\n"
    "board, and reports each order's state to web endpoints. Installed in\n"
    "${Q2_PACKAGE_FOLDER}/ with its settings, map file and logs. Includes the\n"
    "cash-server simulator zoltsim and the display monitor vdumon.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${Q2_PACKAGE_FOLDER})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${Q2_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the shared libraries the binaries link (libxml2, libcurl, libstdc++,
# and Qt when the window is built in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${Q2_DEBIAN_FOLDER}/prerm ${Q2_DEBIAN_FOLDER}/postinst ${Q2_DEBIAN_FOLDER}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
