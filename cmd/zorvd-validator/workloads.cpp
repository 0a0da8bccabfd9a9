#include "zorvd-validator/workloads.h"

#include <string>
#include <utility>

#include "batches/dispatcher_source.h"

namespace zorvik::cmd {

std::shared_ptr<workload::ZorvValidator> makeValidator(
    const config::Config& cfg, const ValidatorKey& key, std::string_view publicKey,
    std::shared_ptr<const dispatcher::Credential> credential,
    std::shared_ptr<batches::SourceHealth> health) {
  if (cfg.BatchSource == config::BatchSourceKind::None)
    return std::make_shared<workload::ZorvValidator>(cfg.WalletAddress, key, cfg.DispatcherURL);
  batches::DispatcherSourceOptions options;
  options.DispatcherURL = cfg.DispatcherURL;
  options.ProviderID = cfg.ProviderID;
  options.Credential = std::move(credential);
  options.PublicKey = std::string(publicKey);
  options.StateDir = cfg.StateDir;
  options.Health = std::move(health);
  return std::make_shared<workload::ZorvValidator>(
      cfg.WalletAddress, key, cfg.DispatcherURL,
      std::make_shared<batches::DispatcherSource>(std::move(options)));
}

}  // namespace zorvik::cmd
