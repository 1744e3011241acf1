# velmora_bundle(<target> <identifier>): compiles the bundle information of one executable into it.
function(velmora_bundle target identifier)
  target_compile_definitions(${target} PRIVATE
    VM_BUNDLE_IDENTIFIER="${identifier}"
    VM_BUNDLE_SHORT_VERSION="${VELMORA_SHORT_VERSION}"
    VM_BUNDLE_VERSION="${VELMORA_BUILD_VERSION}"
    VM_APP_GROUP_ID="${VELMORA_APP_GROUP_ID}")
endfunction()

# velmora_sources(<var> <dir>): every source below a folder, so new files need no list edits.
function(velmora_sources var dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(${var} ${found} PARENT_SCOPE)
endfunction()
