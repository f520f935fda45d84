# orv-publish: the operator's tool that makes and signs publisher keys and signs
# and checks a served patch set.
add_executable(orv-publish ${CMAKE_CURRENT_LIST_DIR}/orv-publish.cpp)
target_link_libraries(orv-publish PRIVATE orv_publish)
target_compile_definitions(orv-publish PRIVATE ORV_VERSION="${PROJECT_VERSION}")
