# Where the model downloader fetches the pinned model files: the model hub's
# base URL (ending with "/") and the four hub repositories the catalogue
# names by role. Build settings only: the program reads no override at run
# time; tests point the downloader at a loopback hub through its seams.
set(QUILLORY_MODEL_HUB_BASE_URL "https://huggingface.co/" CACHE STRING "Model hub base URL, ending with /")
set(QUILLORY_MODEL_REPO_WHISPER "ggerganov/whisper.cpp" CACHE STRING
    "Hub repository of the Whisper ggml files (Large v3 Turbo, Large v3)")
set(QUILLORY_MODEL_REPO_PARAKEET_V3 "istupakov/parakeet-tdt-0.6b-v3-onnx" CACHE STRING
    "Hub repository of the Parakeet V3 bundle")
set(QUILLORY_MODEL_REPO_PARAKEET_UNIFIED "istupakov/parakeet-unified-en-0.6b-onnx" CACHE STRING
    "Hub repository of the Parakeet Unified bundle")
set(QUILLORY_MODEL_REPO_PARAKEET_UNIFIED_TOKENS "nvidia/parakeet-unified-en-0.6b" CACHE STRING
    "Hub repository of the Parakeet Unified token list")
configure_file(${CMAKE_CURRENT_LIST_DIR}/model_hub.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/model_hub.h @ONLY)
