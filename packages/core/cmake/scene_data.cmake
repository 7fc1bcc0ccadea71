# The compiled-in scene data: a source generated from packages/core/data at build time.
set(ZL_SCENE_DATA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/data)
set(ZL_SCENE_DATA_CPP ${CMAKE_CURRENT_BINARY_DIR}/scene_data.cpp)
# A vector file added or removed later re-runs the configuration.
file(GLOB ZL_SCENE_VECTOR_FILES CONFIGURE_DEPENDS ${ZL_SCENE_DATA_DIR}/*.f32)
add_custom_command(
  OUTPUT ${ZL_SCENE_DATA_CPP}
  COMMAND ${CMAKE_COMMAND} -DDATA_DIR=${ZL_SCENE_DATA_DIR} -DOUT=${ZL_SCENE_DATA_CPP}
          -P ${ZL_SOURCE_DIR}/cmake/EmbedSceneData.cmake
  DEPENDS ${ZL_SOURCE_DIR}/cmake/EmbedSceneData.cmake ${ZL_SCENE_DATA_DIR}/scene_vocab.tsv ${ZL_SCENE_VECTOR_FILES}
  COMMENT "Embedding the scene vocabulary and vectors"
  VERBATIM)
target_sources(zl_core PRIVATE ${ZL_SCENE_DATA_CPP})
