# Runs at install time: the file-manager entries of the action extension, titled as its two actions
# (their names in FileManagerEntries.cmake, which the uninstall reads too).
#   <data>/nautilus/scripts/<title>                     one script per action
#   <data>/kio/servicemenus/<identifier>.fpui.desktop   the Dolphin service menu
# <data> is $XDG_DATA_HOME (else ~/.local/share) of the user who installs, or VELMORA_FILE_MANAGER_DATA_DIR.
# The scripts hand the selected files over as arguments ("$@"), never through the newline-separated
# variable or eval, so every name arrives as it is.
include(${CMAKE_CURRENT_LIST_DIR}/FileManagerEntries.cmake)
set(actions "${CMAKE_INSTALL_PREFIX}/${VELMORA_BUNDLE_NAME}/Contents/bin/VelmoraDriveFPUI")
if(actions MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix holds a control character: ${CMAKE_INSTALL_PREFIX}")
endif()

set(data "${VELMORA_FILE_MANAGER_DATA_DIR}")
if(data STREQUAL "")
  if(NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(data "$ENV{XDG_DATA_HOME}")
  else()
    set(data "$ENV{HOME}/.local/share")
  endif()
endif()

# For sh: in single quotes, each ' written as '\''.
string(REPLACE "'" "'\\''" shellQuoted "${actions}")
foreach(pair "protect;${VELMORA_PROTECT_ENTRY_TITLE}" "unprotect;${VELMORA_UNPROTECT_ENTRY_TITLE}")
  list(GET pair 0 action)
  list(GET pair 1 title)
  set(script "$ENV{DESTDIR}${data}/nautilus/scripts/${title}")
  message(STATUS "Installing: ${script}")
  file(WRITE "${script}" "#!/bin/sh
# Velmora Drive: ${title}
exec '${shellQuoted}' --action ${action} -- \"$@\"
")
  file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# Desktop-entry quoting, as the launcher's (InstallLauncher.cmake).
string(REPLACE "\\" "\\\\" quoted "${actions}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(menu "$ENV{DESTDIR}${data}/kio/servicemenus/${VELMORA_LAUNCHER_ID}${VELMORA_SERVICE_MENU_SUFFIX}")
message(STATUS "Installing: ${menu}")
file(WRITE "${menu}" "[Desktop Entry]
Type=Service
MimeType=all/allfiles;
X-KDE-ServiceTypes=KonqPopupMenu/Plugin
X-KDE-Submenu=${VELMORA_DISPLAY_NAME}
Actions=protect;unprotect;

[Desktop Action protect]
Name=${VELMORA_PROTECT_ENTRY_TITLE}
Exec=\"${quoted}\" --action protect -- %F

[Desktop Action unprotect]
Name=${VELMORA_UNPROTECT_ENTRY_TITLE}
Exec=\"${quoted}\" --action unprotect -- %F
")
# Dolphin only offers service menus that are executable.
file(CHMOD "${menu}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
