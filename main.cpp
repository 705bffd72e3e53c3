#include "app/app.hpp"
#include "app/platform/platform.hpp"
#include "app/settings.hpp"

int main() {
    const app::Settings settings = app::LoadSettings(app::platform::LookupEnv);
    return app::Serve(settings);
}
