#include "listedrecord.h"

namespace ovra::tools {

std::string HealthCell(const RecordHealth* health) {
  if (health == nullptr) return "-";
  std::string cell = health->healthy ? "healthy" : "unhealthy";
  if (health->failures > 0) cell += "(" + std::to_string(health->failures) + ")";
  return cell;
}

}  // namespace ovra::tools
