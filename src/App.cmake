# The Qt application: the widget-free shell, the widgets, the entry point, the relaunch
# helper, and what `cmake --install` puts on the system. The shell and the widgets are
# layers like the core's (see cmake/KorvelLayers.cmake): each sees only the include roots of
# what it links, so src/ is on no include path here either.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Network Multimedia MultimediaWidgets)
include(GNUInstallDirs)

# Widget-free: the delegate, the window's controller, the screens' state over the workflow
# library, the undo history, the transformers. Tested with fakes.
korvel_layer(korvel_shell FOLDER Shell LINK_PUBLIC korvel_core)

# The widgets, their Designer files (found by AUTOUIC beside the sources that include them)
# and the custom controls.
korvel_layer(korvel_widgets FOLDER Widgets
  LINK_PUBLIC korvel_shell Qt6::Widgets Qt6::Network Qt6::Multimedia Qt6::MultimediaWidgets)
set_target_properties(korvel_widgets PROPERTIES AUTOMOC ON AUTOUIC ON)

add_executable(korvel-velmoor main.cpp)
target_link_libraries(korvel-velmoor PRIVATE korvel_widgets)

add_executable(relaunch relaunch/relaunch.cpp)
add_dependencies(korvel-velmoor relaunch)

install(TARGETS korvel-velmoor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS relaunch RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvel-velmoor)
install(FILES ${PROJECT_SOURCE_DIR}/resources/korvel-velmoor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/korvel-velmoor.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The folder ApplicationHelper::resourcesDirectory() finds beside the installed program.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/images ${PROJECT_SOURCE_DIR}/resources/ffpresets
        DESTINATION ${KORVEL_INSTALL_RESOURCES})
install(FILES ${PROJECT_SOURCE_DIR}/resources/korvel-velmoor-mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME korvel-velmoor.xml)
install(FILES ${PROJECT_SOURCE_DIR}/resources/com.korvel.velmoor.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# `cpack -G DEB` in the build folder makes the Debian package of what is installed above. The
# libraries it links come from dpkg-shlibdeps; the programs it runs and the playback plugins
# are named here, as no link shows them.
set(CPACK_PACKAGE_NAME korvel-velmoor)
set(CPACK_PACKAGE_VENDOR "Korvel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Import game video, cut it into clips and publish them")
set(CPACK_PACKAGE_INSTALL_DIRECTORY korvel-velmoor)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Korvel <support@korvel.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ffmpeg, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
