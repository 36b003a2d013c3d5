# The Qt application: the widget-free shell logic, the widgets, the window and the entry
# point, the relaunch helper, and what `cmake --install` puts on the system.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Network Multimedia MultimediaWidgets)
include(GNUInstallDirs)


# Widget-free: the delegate, the window's controller, the undo history, the transformers.
add_library(korvel_shell STATIC
  TrelmAppDelegate.cpp
  Controllers/MainWindowController.cpp
  Controllers/SharedPublishCoordinator.cpp
  Controllers/UndoManager.cpp
  Controllers/WorkflowNotices.cpp
  Controllers/ImportScreenController.cpp
  Controllers/ReviewController.cpp
  Controllers/ReviewNotices.cpp
  Controllers/SupportPages.cpp
  Controllers/UploadScreen.cpp
  Controllers/LoginSheet.cpp
  Controllers/ScoreSheet.cpp
  Views/ValueTransformers.cpp)
target_include_directories(korvel_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(korvel_shell PUBLIC korvel_core)

# The widgets and their Designer files.
add_library(korvel_widgets STATIC
  AppPlatform.cpp AppPlatform.h
  SingleInstance.cpp SingleInstance.h
  TrelmApplication.cpp TrelmApplication.h
  Controllers/MainWindow.cpp Controllers/MainWindow.h Controllers/MainWindow.ui
  Controllers/PhasePlaceholderViewController.cpp Controllers/PhasePlaceholderViewController.h
  Controllers/PhasePlaceholderViewController.ui
  Controllers/MainViewController.cpp Controllers/MainViewController.h Controllers/MainViewController.ui
  Views/DropFilesView.cpp Views/DropFilesView.h
  Controllers/ReviewViewController.cpp Controllers/ReviewViewController.h Controllers/ReviewViewController.ui
  Controllers/QtMoviePlayer.cpp Controllers/QtMoviePlayer.h
  Controllers/AlertBox.cpp Controllers/AlertBox.h
  Controllers/UploadViewController.cpp Controllers/UploadViewController.h Controllers/UploadViewController.ui
  Controllers/LoginViewController.cpp Controllers/LoginViewController.h Controllers/LoginViewController.ui
  Controllers/StatsViewController.cpp Controllers/StatsViewController.h Controllers/StatsViewController.ui
  Views/QZScrubberSlider.cpp Views/QZScrubberSlider.h
  Views/QZDropBox.cpp Views/QZDropBox.h
  Views/QZDarkGradientButton.cpp Views/QZDarkGradientButton.h
  Views/QZGradientBox.cpp Views/QZGradientBox.h
  Views/QZLinkButton.cpp Views/QZLinkButton.h
  Views/ROTableView.cpp Views/ROTableView.h
  Views/QtTransformers.cpp Views/QtTransformers.h)
set_target_properties(korvel_widgets PROPERTIES AUTOMOC ON AUTOUIC ON)
target_link_libraries(korvel_widgets PUBLIC korvel_shell Qt6::Widgets Qt6::Network Qt6::Multimedia Qt6::MultimediaWidgets)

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

# The organise screen: its widget-free workflow and its widget.
target_sources(korvel_shell PRIVATE Controllers/OrganizeController.cpp)
target_sources(korvel_widgets PRIVATE
  Controllers/OrganizeViewController.cpp Controllers/OrganizeViewController.h
  Controllers/OrganizeViewController.ui)
