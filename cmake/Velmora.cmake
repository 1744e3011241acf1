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

# velmora_qt_target(<target> [headers…]): a target that uses Qt. Qt's headers are large, so they
# are compiled once per target as a precompiled header (plus the extra headers given) instead of in
# every source; moc runs on the sources that declare Q_OBJECT. Qt's lower-case keywords (emit, signals,
# slots) would clash with our own names (UnifiedLog::emit): Qt code writes Q_EMIT, Q_SIGNALS, Q_SLOTS.
function(velmora_qt_target target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
  target_precompile_headers(${target} PRIVATE
    <QApplication> <QDBusConnection> <QDBusMessage> <QDBusPendingCallWatcher> <QMainWindow>
    <QMessageBox> <QObject> <QPointer> <QString> <QStringList> <QWidget>
    <filesystem> <functional> <map> <optional> <string> <vector> ${ARGN})
endfunction()
