-- A stand-in for the graph function a deployment provides: it answers what it was given, so a
-- test can compare the AST and the options as PostgreSQL's own JSON parser read them with what
-- the backend sent. Loaded into the tests' throw-away cluster only.
CREATE SCHEMA IF NOT EXISTS graph;

CREATE OR REPLACE FUNCTION graph.pattern_query_ast(ast jsonb, options jsonb) RETURNS jsonb
LANGUAGE plpgsql AS $body$
BEGIN
    IF options @> '{"fail": true}' THEN
        RAISE EXCEPTION 'pattern_query_ast: asked to fail';
    END IF;
    IF options @> '{"null": true}' THEN
        RETURN NULL;
    END IF;
    RETURN jsonb_build_object('backend', 'postgres', 'ast', ast, 'options', options);
END
$body$;
