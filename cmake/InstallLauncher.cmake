# Runs at install time: writes the desktop launcher that starts the installed application. Its Exec
# names the bundle's executable under the install prefix, quoted as desktop entries require: in
# double quotes with '"', '`', '$' and '\' escaped, every backslash then written twice (the string
# escaping is undone first) and '%' doubled (it starts a field code). Platform/Desktop/DesktopEntry
# quotes the login item's entry by the same rule.
set(executable "${CMAKE_INSTALL_PREFIX}/${VELMORA_BUNDLE_NAME}/Contents/bin/VelmoraDrive")
if(executable MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()
string(REPLACE "\\" "\\\\" quoted "${executable}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")

set(directory "${VELMORA_LAUNCHER_DIR}")
if(directory STREQUAL "")
  if(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(directory "$ENV{XDG_DATA_HOME}/applications")
  else()
    set(directory "$ENV{HOME}/.local/share/applications")
  endif()
endif()
set(launcher "$ENV{DESTDIR}${directory}/${VELMORA_LAUNCHER_ID}.desktop")

message(STATUS "Installing: ${launcher}")
file(WRITE "${launcher}" "[Desktop Entry]
Type=Application
Name=${VELMORA_DISPLAY_NAME}
Exec=\"${quoted}\"
Terminal=false
Categories=Network;FileTransfer;
StartupWMClass=VelmoraDrive
")
