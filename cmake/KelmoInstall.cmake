# What `cmake --install` puts in place: the executables, a systemd user unit for the sync server,
# and the engine as a library with its public headers, a CMake package (find_package(zuvo)) and
# a pkg-config file. The project's one version number is PROJECT_VERSION.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

foreach(exe kelmo-bridge kelmo-sync-server kelmo-workspace)
  if(TARGET ${exe})
    install(TARGETS ${exe} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET kelmo-sync-server)
  # Written at install time, so that ExecStart names the prefix given to `cmake --install`.
  set(unit ${CMAKE_BINARY_DIR}/packaging/kelmo-sync-server.service)
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/systemd/kelmo-sync-server.service.in\"
                   \"${unit}\" @ONLY)")
  install(FILES ${unit} DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/user)
endif()

# The engine, bottom part first.
set(ZUVO_LIBRARIES zuvo-common zuvo-columnar zuvo-kv zuvo-oplog zuvo-state zuvo-doc zuvo-encoding)
foreach(lib IN LISTS ZUVO_LIBRARIES)
  # Each part names its include folder by its source path; installed, the headers share one.
  get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
  set_property(TARGET ${lib} PROPERTY EXPORT_NAME ${lib})
endforeach()
set_property(TARGET zuvo PROPERTY EXPORT_NAME zuvo)
install(TARGETS ${ZUVO_LIBRARIES} zuvo EXPORT zuvoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zuvoTargets NAMESPACE zuvo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zuvo)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/zuvoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/packaging/zuvoConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zuvo)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/zuvoConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zuvoConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/zuvoConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zuvo)
file(RELATIVE_PATH ZUVO_PC_PREFIX_FROM_PCFILEDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${CMAKE_SOURCE_DIR}/packaging/zuvo.pc.in ${CMAKE_BINARY_DIR}/packaging/zuvo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zuvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
