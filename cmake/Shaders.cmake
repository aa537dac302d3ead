# tarvosk_add_shader(target shader_path)
# Compiles a GLSL 450 shader to SPIR-V with glslc and generates, in the build
# directory, a header <name>_<stage>.spv.inc holding the words as a C array
# initialiser (glslc -mfmt=num). The target gets that directory on its include path.
find_program(GLSLC glslc)

function(tarvosk_add_shader target shader)
  if(NOT GLSLC)
    message(FATAL_ERROR "glslc not found: install the glslc package (scripts/install-deps.sh)")
  endif()
  get_filename_component(name ${shader} NAME)
  set(out_dir ${CMAKE_BINARY_DIR}/shaders)
  set(out ${out_dir}/${name}.spv.inc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${GLSLC} --target-env=vulkan1.3 -O -mfmt=num -o ${out} ${shader}
    DEPENDS ${shader}
    COMMENT "Compiling shader ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
