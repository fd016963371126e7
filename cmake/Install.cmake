# Installs every core library with its headers and a CMake package, so that
# another project can write:
#   find_package(dbcore CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE core::raft core::mvcc)
include(CMakePackageConfigHelpers)

get_property(components GLOBAL PROPERTY DBCORE_COMPONENTS)
install(TARGETS ${components}
  EXPORT dbcoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/dbcore)
install(EXPORT dbcoreTargets NAMESPACE core:: DESTINATION ${config_dir})

configure_package_config_file(cmake/dbcoreConfig.cmake.in
  "${PROJECT_BINARY_DIR}/dbcoreConfig.cmake"
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/dbcoreConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/dbcoreConfig.cmake"
  "${PROJECT_BINARY_DIR}/dbcoreConfigVersion.cmake"
  DESTINATION ${config_dir})
