// The graph read routes: a breadth-first walk ("traverse"), a shortest path ("graph-path"), one
// entity with its facts, relations and evidence ("graph/entity"), one relation with its ends and
// properties ("graph/relation"), and the entity count per type ("graph/type-counts").
//
// Each request reads on a connection of its own, without locks; the detail routes keep their
// first statement open until the reply is complete, so every read of a request comes from one
// snapshot.
#pragma once

#include "backend/routes/http_app_context.hpp"

namespace http_app {

Response handleTraverse(const AppContext& app, RouteRequest& request);
Response handleGraphPath(const AppContext& app, RouteRequest& request);
Response handleGraphEntityDetail(const AppContext& app, RouteRequest& request);
Response handleGraphRelationDetail(const AppContext& app, RouteRequest& request);
Response handleGraphTypeCounts(const AppContext& app, RouteRequest& request);

} // namespace http_app
