# What `cmake --install` puts beside the programs, and the packages CPack
# makes of it (scripts/package.sh):
#   native  qbind_VERSION_amd64.deb: korv, qbind, qbsample, their manual pages
#           and bash completion, the licence in /usr/share/doc/qbind;
#           Depends from the libraries they link (dpkg-shlibdeps)
#   win32   qbind-VERSION-win32.zip: binder.exe, qbind.exe, korv.exe,
#           qbsample.exe, LICENSE and README.txt
# The programs' own install rules sit beside their targets. Installing and
# packaging build nothing: scripts/package.sh builds the shipped programs
# first, so a package never waits for the test programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
if(QB_WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/docs/README-windows.txt ${PROJECT_BINARY_DIR}/generated/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/generated/README.txt DESTINATION .)
else()
  set(qb_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/qbind)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${qb_doc_dir})
  # Debian looks for the licence under this name.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${qb_doc_dir} RENAME copyright)
endif()

set(CPACK_PACKAGE_NAME qbind)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Quillbase Solution Binder authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillbase solution binder and database tools")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(QB_WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME qbind-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the Quillbase Solution Binder authors")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The first line of the field is the summary above; this is the rest.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "qbind binds a set of Quillbase database files into a stand-alone runtime\n"
      "solution, korv looks at and changes database files, and qbsample writes the\n"
      "sample solution and shows reference tables. Released under the MIT licence.")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
endif()
include(CPack)
