console.log("fixture bundle ✓");
export const answer = 42;
