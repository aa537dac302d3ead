# tarvosk_add_shader(target shader_path)
# Compiles a GLSL 450 shader to SPIR-V with glslc and generates, in the build
# directory, a header <name>_<stage>.spv.inc holding the words as a C array
# initialiser (glslc -mfmt=num). The target gets that directory on its include path.
# Shaders may #include "layouts.glsl" (the push's records and constants) and
# "scene.glsl" (the scene shaders' parameter blocks and colormaps), generated into
# the same directory from the host's declarations by tools/glsl_layouts (which
# checks every offset).
find_program(GLSLC glslc)

set(TARVOSK_SHADER_DIR ${CMAKE_BINARY_DIR}/shaders)
set(TARVOSK_GLSL_LAYOUTS ${TARVOSK_SHADER_DIR}/layouts.glsl ${TARVOSK_SHADER_DIR}/scene.glsl)

function(tarvosk_add_glsl_layouts)
  add_executable(glsl_layouts ${CMAKE_SOURCE_DIR}/tools/glsl_layouts.cpp)
  target_include_directories(glsl_layouts PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_custom_command(
    OUTPUT ${TARVOSK_GLSL_LAYOUTS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARVOSK_SHADER_DIR}
    COMMAND glsl_layouts ${TARVOSK_GLSL_LAYOUTS}
    DEPENDS glsl_layouts ${CMAKE_SOURCE_DIR}/src/physics/layouts.hpp ${CMAKE_SOURCE_DIR}/src/scene/settings.hpp
            ${CMAKE_SOURCE_DIR}/src/imaging/colormap_points.hpp
    COMMENT "Generating GLSL record declarations"
    VERBATIM)
endfunction()

function(tarvosk_add_shader target shader)
  if(NOT GLSLC)
    message(FATAL_ERROR "glslc not found: install the glslc package (scripts/install-deps.sh)")
  endif()
  get_filename_component(name ${shader} NAME)
  set(out ${TARVOSK_SHADER_DIR}/${name}.spv.inc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARVOSK_SHADER_DIR}
    COMMAND ${GLSLC} --target-env=vulkan1.3 -O -mfmt=num -I ${TARVOSK_SHADER_DIR} -o ${out} ${shader}
    DEPENDS ${shader} ${TARVOSK_GLSL_LAYOUTS}
    COMMENT "Compiling shader ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${TARVOSK_SHADER_DIR})
endfunction()
