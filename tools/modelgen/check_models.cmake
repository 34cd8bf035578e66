# Generates both models afresh from the profiles and the project's copy of the
# BBF XML and fails unless the shipped files are the same bytes.
file(MAKE_DIRECTORY ${OUT})
foreach(m tr098:param.xml tr181:param_tr181.xml)
  string(REPLACE ":" ";" parts ${m})
  list(GET parts 0 model)
  list(GET parts 1 xml)
  execute_process(COMMAND ${PYTHON} ${GEN} ${SRC}/data/model/${model}.profile
      ${OUT}/${xml} ${OUT}/model_${model}.inc RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "generating ${model} failed")
  endif()
  foreach(pair "${OUT}/${xml}|${SRC}/data/conf/${xml}"
               "${OUT}/model_${model}.inc|${SRC}/platform/libdev/gen/model_${model}.inc")
    string(REPLACE "|" ";" files ${pair})
    list(GET files 0 fresh)
    list(GET files 1 shipped)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${fresh} ${shipped} RESULT_VARIABLE diff)
    if(NOT diff EQUAL 0)
      message(FATAL_ERROR "${shipped} differs from a fresh generation (${fresh})")
    endif()
  endforeach()
endforeach()
