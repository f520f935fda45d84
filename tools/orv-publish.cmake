# orv-publish: the operator's tool that signs a served patch set.
add_executable(orv-publish ${CMAKE_CURRENT_LIST_DIR}/orv-publish.cpp)
target_link_libraries(orv-publish PRIVATE orv_update)
