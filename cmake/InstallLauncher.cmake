# Runs at install time: writes the desktop launcher that starts the installed application. Its Exec
# names the bundle's executable under the install prefix, quoted as desktop entries require: in
# double quotes with '"', '`', '$' and '\' escaped, every backslash then written twice (the string
# escaping is undone first) and '%' doubled (it starts a field code). Platform/Desktop/DesktopEntry
# quotes the login item's entry by the same rule. The launcher also carries the two actions of the
# action extension (protect, unprotect) for the files given to it.
include(${CMAKE_CURRENT_LIST_DIR}/FileManagerEntries.cmake)
set(bin "${CMAKE_INSTALL_PREFIX}/${VELMORA_BUNDLE_NAME}/Contents/bin")
set(executable "${bin}/VelmoraDrive")
if(executable MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()
macro(velmora_exec_quote out path)
  string(REPLACE "\\" "\\\\" ${out} "${path}")
  string(REPLACE "\"" "\\\"" ${out} "${${out}}")
  string(REPLACE "`" "\\`" ${out} "${${out}}")
  string(REPLACE "$" "\\$" ${out} "${${out}}")
  string(REPLACE "\\" "\\\\" ${out} "${${out}}")
  string(REPLACE "%" "%%" ${out} "${${out}}")
endmacro()
velmora_exec_quote(quoted "${executable}")
velmora_exec_quote(quotedActions "${bin}/VelmoraDriveFPUI")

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
Actions=protect;unprotect;

[Desktop Action protect]
Name=${VELMORA_PROTECT_ENTRY_TITLE}
Exec=\"${quotedActions}\" --action protect -- %F

[Desktop Action unprotect]
Name=${VELMORA_UNPROTECT_ENTRY_TITLE}
Exec=\"${quotedActions}\" --action unprotect -- %F
")
