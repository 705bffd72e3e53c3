#include "app/platform.hpp"
#include "app/server.hpp"
#include "app/settings.hpp"

int main() {
    const app::Settings settings = app::LoadSettings(app::platform::LookupEnv);
    return app::Serve(settings);
}
