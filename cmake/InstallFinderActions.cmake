# Runs at install time: the file-manager entries of the action extension, titled as its two actions.
#   <data>/nautilus/scripts/ファイルを保護する, ファイルの保護を解除する   one script per action
#   <data>/kio/servicemenus/<identifier>.fpui.desktop                     the Dolphin service menu
# <data> is $XDG_DATA_HOME (else ~/.local/share) of the user who installs, or VELMORA_FILE_MANAGER_DATA_DIR.
# The scripts hand the selected files over as arguments ("$@"), never through the newline-separated
# variable or eval, so every name arrives as it is.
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
foreach(pair "protect;ファイルを保護する" "unprotect;ファイルの保護を解除する")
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
set(menu "$ENV{DESTDIR}${data}/kio/servicemenus/${VELMORA_LAUNCHER_ID}.fpui.desktop")
message(STATUS "Installing: ${menu}")
file(WRITE "${menu}" "[Desktop Entry]
Type=Service
MimeType=all/allfiles;
X-KDE-ServiceTypes=KonqPopupMenu/Plugin
X-KDE-Submenu=${VELMORA_DISPLAY_NAME}
Actions=protect;unprotect;

[Desktop Action protect]
Name=ファイルを保護する
Exec=\"${quoted}\" --action protect -- %F

[Desktop Action unprotect]
Name=ファイルの保護を解除する
Exec=\"${quoted}\" --action unprotect -- %F
")
# Dolphin only offers service menus that are executable.
file(CHMOD "${menu}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
