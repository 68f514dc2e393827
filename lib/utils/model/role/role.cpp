#include "lib/utils/model/role/role.h"

#include "lib/base/format.h"
#include "lib/utils/json/render.h"

namespace zelvo::model::role {

std::string AWSTokenResponse::String() const {
  return Format("access_key_id: '%s' expires: '%s' descriptions: '%s'", AccessKeyID, misc::String(Expires),
                json::Render(Descriptions));
}

}  // namespace zelvo::model::role
