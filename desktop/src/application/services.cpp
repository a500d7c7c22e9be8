#include "application/services.h"

#include "platform/log/log.h"

#include <mutex>

namespace application::models {

ModelSelectionService::ModelSelectionService(std::shared_ptr<EngineSlot> engine,
                                             std::shared_ptr<transcription::models::SharedModelManager> models,
                                             std::shared_ptr<storage::ConfigState> config,
                                             std::shared_ptr<auth::SharedAuthService> account, std::string api_base_url)
    : engine_(std::move(engine)),
      models_(std::move(models)),
      config_(std::move(config)),
      account_(std::move(account)),
      api_base_url_(std::move(api_base_url)) {}

void ModelSelectionService::restore(const std::shared_ptr<ModelSelectionService> &) {}

}  // namespace application::models

