# The installed program, made by `cmake --install`:
#   <prefix>/VelmoraDrive.app/Contents/Info.plist   the bundle information (from the values above)
#   <prefix>/VelmoraDrive.app/Contents/bin/          the application and its two extensions
#   <applications folder>/<identifier>.desktop      the desktop launcher (see InstallLauncher.cmake)
#   the file-manager entries of the action extension  (see InstallFinderActions.cmake)
# The running programs find the bundle from their own path (Platform/Bundle.h).
set(VELMORA_BUNDLE_NAME "VelmoraDrive.app")
set(VELMORA_INFO_PLIST "${PROJECT_BINARY_DIR}/bundle/Info.plist")
configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${VELMORA_INFO_PLIST} @ONLY)

set(VELMORA_LAUNCHER_DIR "" CACHE PATH
  "Where the desktop launcher goes; empty: the applications folder of the user who installs")
set(VELMORA_FILE_MANAGER_DATA_DIR "" CACHE PATH
  "The data folder that receives the file-manager entries; empty: that of the user who installs")

install(FILES ${VELMORA_INFO_PLIST} DESTINATION ${VELMORA_BUNDLE_NAME}/Contents)
install(TARGETS VelmoraDrive VelmoraDriveFP VelmoraDriveFPUI RUNTIME DESTINATION ${VELMORA_BUNDLE_NAME}/Contents/bin)
install(CODE "
  set(VELMORA_BUNDLE_NAME [[${VELMORA_BUNDLE_NAME}]])
  set(VELMORA_LAUNCHER_ID [[${VELMORA_APP_IDENTIFIER}]])
  set(VELMORA_DISPLAY_NAME [[${VELMORA_DISPLAY_NAME}]])
  set(VELMORA_LAUNCHER_DIR [[${VELMORA_LAUNCHER_DIR}]])
  set(VELMORA_FILE_MANAGER_DATA_DIR [[${VELMORA_FILE_MANAGER_DATA_DIR}]])
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallLauncher.cmake)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallFinderActions.cmake)
