// Which project and which app a command acts on, and the saved default project.
//
// The project comes from --project, then app.toml's `project`, then the saved
// context file; the app from -a/--app, then app.toml's `app`. The first source
// present decides, even when it is blank (a blank value is an error, it never
// falls through to the next source).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api.h"
#include "error.h"
#include "expected.h"
#include "manifest.h"

namespace quelt {

// What the command line says about the context: --project, -a/--app and --api.
struct Overrides {
  std::optional<std::string> project;
  std::optional<std::string> app;
  std::optional<std::string> api;
};

// $HOME/.config/quelt/context.json, or nothing when HOME is unset, empty or not UTF-8.
std::optional<std::string> context_path();

// The project name, as given (not trimmed); code 2 when there is none or it is blank.
Expected<std::string, CliError> resolve_project(const Overrides& flags, const std::optional<AppToml>& manifest);

// The app name, as given; code 2 when there is none or it is blank.
Expected<std::string, CliError> resolve_app(const Overrides& flags, const std::optional<AppToml>& manifest);

// The id of the first app in the project whose spec name is `name`; code 4 when
// there is none, request errors as the API client returns them.
Expected<std::string, CliError> app_id_by_name(const Api& api, const std::string& project, const std::string& name);

// Replaces the saved context with {"project": project}. Code 1 with "HOME not set"
// or the system's error text.
MaybeError save_default_project(const std::string& project);

// How far the shared context sequence of the app-scoped commands goes. The steps
// always run in this order, and the first failure ends the sequence.
enum class ContextStep {
  Project = 2,  // manifest (optional), project
  App = 3,      // … and the app name
  Connect = 4,  // … and the API client
  AppId = 5,    // … and the app's id
};

struct AppContext {
  std::optional<AppToml> manifest;  // nothing when app.toml is missing or unusable
  std::string project;
  std::string app;             // from ContextStep::App on
  std::optional<Api> api;      // from ContextStep::Connect on
  std::string app_id;          // from ContextStep::AppId on
};

// How the sequence gets its API client; by default Api::connect with the --api override.
using Connect = std::function<Expected<Api, CliError>()>;

// Runs the context sequence up to and including `last`. A manifest that fails to
// load counts as no manifest, without a word.
Expected<AppContext, CliError> resolve_context(const Overrides& flags, ContextStep last, const Connect& connect = {});

}  // namespace quelt
