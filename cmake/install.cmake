# What `cmake --install` and `cpack` lay down:
#   bin/redori, bin/redori-server
#   share/redori/            the installation home (message and language data)
#   share/man/man1/          redori.1, redori-server.1
#   lib/libredori-client.a   the client library: every layer below the command processor
#   include/redori/oci.h     the legacy calls
#   lib/cmake/Redori/        find_package(Redori) -> redori::client
#   lib/pkgconfig/redori.pc
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS redori redori-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${REDORI_HOME}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/redori)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/redori.1 ${PROJECT_SOURCE_DIR}/docs/man/redori-server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The layers the legacy calls stand on: everything rd_oci links, followed
# through the link libraries so that a new layer dependency joins by itself.
# Imported targets (OpenSSL, Threads) stay link dependencies of the library.
function(redori_link_closure target out_layers out_external)
  set(layers)
  set(external)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST layers)
      continue()
    endif()
    list(APPEND layers ${t})
    get_target_property(deps ${t} LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      if(NOT TARGET ${dep})
        message(FATAL_ERROR "redori-client: ${t} links ${dep}, which is no target")
      endif()
      get_target_property(imported ${dep} IMPORTED)
      if(imported)
        list(APPEND external ${dep})
      else()
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES external)
  set(${out_layers} ${layers} PARENT_SCOPE)
  set(${out_external} ${external} PARENT_SCOPE)
endfunction()

redori_link_closure(rd_oci client_layers client_external)
set(client_objects)
foreach(layer IN LISTS client_layers)
  get_target_property(kind ${layer} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")  # header-only layers have no objects
    list(APPEND client_objects $<TARGET_OBJECTS:${layer}>)
  endif()
endforeach()
# One archive of the layers' objects (nothing is compiled twice).
add_library(redori_client STATIC ${client_objects})
add_library(redori::client ALIAS redori_client)
set_target_properties(redori_client PROPERTIES OUTPUT_NAME redori-client EXPORT_NAME client
                      LINKER_LANGUAGE CXX)
target_link_libraries(redori_client INTERFACE ${client_external})
target_include_directories(redori_client INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/redori>)
target_compile_features(redori_client INTERFACE cxx_std_20)

install(TARGETS redori_client EXPORT RedoriTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/oci/oci.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/redori)

set(REDORI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Redori)
install(EXPORT RedoriTargets NAMESPACE redori:: DESTINATION ${REDORI_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/RedoriConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/RedoriConfig.cmake INSTALL_DESTINATION ${REDORI_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/RedoriConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/RedoriConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/RedoriConfigVersion.cmake
        DESTINATION ${REDORI_CMAKE_DIR})

# redori.pc finds its prefix from its own place, so `--prefix` at install time
# and the package's /usr both hold.
file(RELATIVE_PATH pc_to_prefix /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/redori.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/redori.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/redori.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB: one package with all of the above under /usr.
set(CPACK_PACKAGE_NAME redori)
set(CPACK_PACKAGE_VENDOR "Redori developers")
set(CPACK_PACKAGE_CONTACT "Redori developers <redori@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SQL co-process, its client library and a reference server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
