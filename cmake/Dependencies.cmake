# Third-party libraries: Debian packages plus the ONNX Runtime that
# scripts/setup-deps.sh unpacks into third_party/onnxruntime.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)

set(QV_ORT_DIR "${QV_THIRD_PARTY}/onnxruntime")
if(NOT EXISTS "${QV_ORT_DIR}/include/onnxruntime_c_api.h" OR NOT EXISTS "${QV_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${QV_ORT_DIR}: run scripts/setup-deps.sh first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${QV_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${QV_ORT_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT")
# Our binaries find the library where setup-deps put it.
set(CMAKE_BUILD_RPATH "${QV_ORT_DIR}/lib")
set(CMAKE_INSTALL_RPATH "${QV_ORT_DIR}/lib")

set(QV_SILERO_ONNX "${QV_THIRD_PARTY}/models/silero_vad_v6.onnx")
set(QV_SAMPLE_JFK "${QV_THIRD_PARTY}/samples/jfk.wav")

# Debian's python3 carries python3-onnx and python3-numpy; a pyenv python
# earlier on PATH does not.
set(QV_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the onnx and numpy modules")
