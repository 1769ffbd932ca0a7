/*
 * Builds a tool's JSON entry from its name, title, flags, description and input schema. The last
 * two come from fixed values or, when a content callback is set, from running it anew on each
 * request, so they may change between calls.
 */
#include "SorvexCore/Agent/MCPTool.h"

namespace sorvex {

MCPTool::MCPTool(std::string name, std::string title, std::string description, nlohmann::json inputSchema,
                 bool mutating, bool destructive, bool readOnly, bool openWorld)
    : name(std::move(name)),
      title(std::move(title)),
      mutating(mutating),
      destructive(destructive),
      readOnly(readOnly),
      openWorld(openWorld),
      fixedDescription(std::move(description)),
      fixedSchema(std::move(inputSchema)) {}

MCPTool::MCPTool(std::string name, std::string title, bool mutating, bool destructive, bool readOnly, bool openWorld,
                 ContentCallback content)
    : MCPTool(std::move(name), std::move(title), "", nlohmann::json::object(), mutating, destructive, readOnly,
              openWorld) {
  // Assigned in the body because a delegating constructor cannot initialize members itself. An
  // empty callback leaves the tool with an empty description and an empty object as schema.
  this->content = std::move(content);
}

std::string MCPTool::description() const { return content ? content().description : fixedDescription; }

nlohmann::json MCPTool::inputSchema() const { return content ? content().inputSchema : fixedSchema; }

nlohmann::json MCPTool::json() const {
  // One call of the callback, so description and schema describe the same moment.
  Content current = content ? content() : Content{fixedDescription, fixedSchema};
  // `mutating` is not written out, and idempotentHint follows readOnly: a tool with readOnly false
  // is reported as not idempotent.
  return {{"name", name},
          {"title", title},
          {"description", std::move(current.description)},
          {"inputSchema", std::move(current.inputSchema)},
          {"annotations",
           {{"title", title},
            {"readOnlyHint", readOnly},
            {"destructiveHint", destructive},
            {"idempotentHint", readOnly},
            {"openWorldHint", openWorld}}}};
}

}  // namespace sorvex
