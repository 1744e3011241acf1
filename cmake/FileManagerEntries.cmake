# The names of the action extension's file-manager entries, read from Shared/FileManagerEntries.h,
# the one place that holds them: the install writes them (InstallFinderActions.cmake,
# InstallLauncher.cmake) and the uninstall looks for exactly these.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../Shared/FileManagerEntries.h" entryLines ENCODING UTF-8 REGEX "^inline constexpr const char\\* ")
foreach(pair "protectTitle;VELMORA_PROTECT_ENTRY_TITLE" "unprotectTitle;VELMORA_UNPROTECT_ENTRY_TITLE"
             "serviceMenuSuffix;VELMORA_SERVICE_MENU_SUFFIX")
  list(GET pair 0 name)
  list(GET pair 1 variable)
  set(${variable} "")
  foreach(line IN LISTS entryLines)
    if(line MATCHES "\\* ${name} = \"([^\"]+)\";")
      set(${variable} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(${variable} STREQUAL "")
    message(FATAL_ERROR "Shared/FileManagerEntries.h does not name ${name}")
  endif()
endforeach()
