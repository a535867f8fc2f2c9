# Compresses the node specification tables into a generated source and adds it to `target`.
# Used by the toolbox library and by the fuzz build, which compiles the toolbox itself.
find_package(ZLIB REQUIRED)
set(VSR_SPEC_TABLE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vsr_embed_spec_tables target)
  if(NOT TARGET embed_deflate)
    add_executable(embed_deflate ${VSR_SPEC_TABLE_DIR}/embed_deflate.cpp)
    target_link_libraries(embed_deflate PRIVATE ZLIB::ZLIB)
  endif()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_spec_tables_data.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND embed_deflate ${generated}
            kSpecTableV030 ${VSR_SPEC_TABLE_DIR}/spec_table_v0_3_0.json
            kSpecTableV040 ${VSR_SPEC_TABLE_DIR}/spec_table_v0_4_0.json
    DEPENDS embed_deflate ${VSR_SPEC_TABLE_DIR}/spec_table_v0_3_0.json
            ${VSR_SPEC_TABLE_DIR}/spec_table_v0_4_0.json
    COMMENT "Compressing the embedded node specification tables"
    VERBATIM)
  target_sources(${target} PRIVATE ${generated})
  target_link_libraries(${target} PUBLIC ZLIB::ZLIB)
endfunction()
