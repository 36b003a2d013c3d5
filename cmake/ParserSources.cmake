# The binary parsers of the video readers: built a second time with sanitizers for their
# tests, and with the fuzzer's coverage for the fuzz targets.
set(KORVEL_PARSER_SOURCES
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/BigEndianBinaryReader.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/DvdInfo.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/Dvd.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/AvchdVideoFileInfo.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/ModVideoFileInfo.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/DefaultVideoFileInfo.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/LocalDate.cpp
  ${PROJECT_SOURCE_DIR}/src/VideoInfo/PathText.cpp)
