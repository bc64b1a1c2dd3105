// The one copy of the JSON template code that json_instances.h declares for the rest of the project.
#include "util/json_instances.h"

Q7_JSON_INSTANCES(template)
