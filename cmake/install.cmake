# cmake --install build/<preset> --prefix DIR puts in place what a user of the driver needs:
#   DIR/bin      qvl, and on Windows ORVQVLX.DLL and orvrunx.dll
#   DIR/lib      liborvqvlx.so and liborvrunx.so (Linux)
#   DIR/include/quorvel/host   the headers a program and its runtime build against
# The installed qvl finds the runtime library beside it (Windows) or in ../lib (Linux).
include(GNUInstallDirs)
if(NOT WIN32)
  set_target_properties(qvl PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS qvl orvqvlx orvrunx
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvel/host
  FILES_MATCHING PATTERN "*.h")
